#pragma once
// `user-server --check`: reads the environment as the service does, tries
// each thing the service will need without starting anything that stays,
// and prints one line per item.

namespace userserver::check {

// Prints the items on standard output; the exit status: 0 when everything
// would work, 1 when something would not.
int runCheck();

}  // namespace userserver::check
