#include "processes.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace tk_test {

long dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace tk_test
