#pragma once
// Process ids for tests of what the application does with the leftovers of other processes.

namespace tk_test {

// The id of a process that ran and has ended.
long dead_pid();

}  // namespace tk_test
