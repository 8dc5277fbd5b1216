#pragma once

// A fork runner for tests whose body must run in a process of its own: a limit on its
// address space, a fault that ends it, a descriptor or lock it must not touch.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace vorn::test_support {

// Runs `body` in a child of fork() and gives its exit status (CHILD_THREW when an
// exception left it), or -1 when the child did not exit by itself (a crash, an abort).
// The child never returns into the test runner.
inline constexpr int CHILD_THREW = 100;
template <class Body>
int in_child(Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = CHILD_THREW;
    try {
      status = body();
    } catch (const std::exception& thrown) {
      std::fprintf(stderr, "the child threw: %s\n", thrown.what());
    }
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vorn::test_support
