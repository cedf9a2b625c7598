// Reports of the errors that end the process: fatal signals and
// std::terminate.
#pragma once

namespace velm::platform {

// Makes fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and
// std::terminate write their cause and a backtrace to `fd` (when it is not
// -1; it stays open for the life of the process) and to standard error, then
// end the process as they would have. Sanitized builds keep the sanitizers'
// own reports.
void ReportFatalErrors(int fd);

}  // namespace velm::platform
