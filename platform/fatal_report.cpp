/*
 * Installs a signal handler and a terminate handler that both write through Report, first to the
 * given descriptor and then to standard error. ReportFatalErrors stores the descriptor before
 * installing either, since they can reach it only through the global. Each handler then restores
 * the default action and ends the process by the signal itself or by abort.
 */
#include "platform/fatal_report.hpp"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELM_SANITIZED 1
#endif
#endif

namespace velm::platform {

namespace {

// The open log of the fatal-error handlers; released never.
int g_fatal_fd = -1;

void WriteAll(int fd, const char* s, size_t n) {
  // A negative descriptor writes nothing, so a log of -1 is skipped.
  while (fd >= 0 && n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void Report(const char* cause) {
  // Only async-signal-safe calls from here on (backtrace is made safe by
  // the call in ReportFatalErrors, which loads what it needs).
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  for (int fd : {g_fatal_fd, STDERR_FILENO}) {
    WriteAll(fd, "fatal error: ", 13);
    WriteAll(fd, cause, std::strlen(cause));
    WriteAll(fd, "\n", 1);
    if (fd >= 0) ::backtrace_symbols_fd(frames, depth, fd);
  }
}

[[maybe_unused]] void OnFatalSignal(int sig) {
  Report(::strsignal(sig));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void ReportFatalErrors(int fd) {
  g_fatal_fd = fd;
#ifndef VELM_SANITIZED
  void* warm[1];
  ::backtrace(warm, 1);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate([] {
    const char* cause = "terminate called";
    // Declared outside the try because cause may point into it until Report has run.
    std::string what;
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = std::string("uncaught exception: ") + ex.what();
        cause = what.c_str();
      } catch (...) {
        cause = "uncaught exception";
      }
    }
    Report(cause);
    ::signal(SIGABRT, SIG_DFL);
    // SIGABRT has its default action again, so this abort does not enter OnFatalSignal and write a
    // second report.
    std::abort();
  });
#endif
}

}  // namespace velm::platform
