// Publishes a path over WebTransport; not available in this build yet.
export {};
