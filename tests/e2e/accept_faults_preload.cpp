// Faults for a server process, loaded into it with LD_PRELOAD by the end-to-end tests: accepts
// that fail as those on a listening socket shut down from outside do, or as those of a system out
// of descriptors, and an allocation that fails right after an accept succeeded. Nothing happens
// until the file NUDGELET_ACCEPT_FAULT_TRIGGER names exists (so the test's own start-up probes
// are served); then, by NUDGELET_ACCEPT_FAULT:
//   alloc     the first operator new on the thread of an accept that succeeds throws
//             std::bad_alloc, once in all: on the accept that follows NUDGELET_ACCEPT_FAULT_AFTER
//             successful ones (default 0)
//   shutdown  each accept first shuts its listening socket down for reading, so that the kernel
//             fails it (EINVAL), as after `ss -K` or a shutdown() from outside
//   EMFILE, ENFILE, ENOMEM, ENOBUFS or ECONNABORTED
//             the next NUDGELET_ACCEPT_FAULT_COUNT accepts (default 1) fail with that error and
//             leave the connection queued
// Linux only.

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum class Fault { none, alloc, shutdown, error };

struct Settings {
  Fault fault = Fault::none;
  int error = 0;
  long after = 0;
  const char* trigger = nullptr;
};

const Settings& settings() {
  static const Settings read = [] {
    Settings s;
    const char* fault = std::getenv("NUDGELET_ACCEPT_FAULT");
    s.trigger = std::getenv("NUDGELET_ACCEPT_FAULT_TRIGGER");
    if (fault == nullptr || s.trigger == nullptr) return s;
    if (const char* after = std::getenv("NUDGELET_ACCEPT_FAULT_AFTER")) s.after = std::atol(after);
    struct Named {
      const char* name;
      int code;
    };
    static constexpr Named errors[] = {
        {"EMFILE", EMFILE},   {"ENFILE", ENFILE},           {"ENOMEM", ENOMEM},
        {"ENOBUFS", ENOBUFS}, {"ECONNABORTED", ECONNABORTED},
    };
    if (std::strcmp(fault, "alloc") == 0) s.fault = Fault::alloc;
    if (std::strcmp(fault, "shutdown") == 0) s.fault = Fault::shutdown;
    for (const Named& e : errors)
      if (std::strcmp(fault, e.name) == 0) {
        s.fault = Fault::error;
        s.error = e.code;
      }
    return s;
  }();
  return read;
}

std::atomic<long> errors_left{-1};  // set from NUDGELET_ACCEPT_FAULT_COUNT when first needed
std::atomic<long> accepted_since_trigger{0};
__attribute__((tls_model("initial-exec"))) thread_local bool fail_next_allocation = false;

bool triggered() {
  const Settings& s = settings();
  return s.fault != Fault::none && ::access(s.trigger, F_OK) == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Before the real accept: whether it is to fail at once instead, with errno set.
bool fail_before(int listening) {
  if (!triggered()) return false;
  const Settings& s = settings();
  if (s.fault == Fault::shutdown) {
    ::shutdown(listening, SHUT_RD);
    return false;  // the kernel fails it
  }
  if (s.fault == Fault::error) {
    long expected = -1;
    if (errors_left.load() == -1) {
      const char* count = std::getenv("NUDGELET_ACCEPT_FAULT_COUNT");
      errors_left.compare_exchange_strong(expected, count ? std::atol(count) : 1);
    }
    long left = errors_left.load();
    while (left > 0 && !errors_left.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) return false;
    errno = s.error;
    return true;
  }
  return false;
}

int after(int result) {
  if (result >= 0 && settings().fault == Fault::alloc && triggered() &&
      accepted_since_trigger.fetch_add(1) == settings().after)
    fail_next_allocation = true;
  return result;
}

void* allocate(std::size_t size) {
  using New = void* (*)(std::size_t);
  static const New real = next<New>("_Znwm");
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  return real(size);
}

}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const Accept real = next<Accept>("accept");
  if (fail_before(fd)) return -1;
  return after(real(fd, address, length));
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept4 real = next<Accept4>("accept4");
  if (fail_before(fd)) return -1;
  return after(real(fd, address, length, flags));
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
