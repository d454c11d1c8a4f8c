#pragma once

#include <functional>

namespace gui {

// Runs `fn` and catches any fault it throws: the fault is printed to
// standard output as "ui update panicked: ..." and the program goes on.
void runUIFunc(const std::function<void()>& fn);

// Hands `fn` to the user-interface thread, where it runs through runUIFunc.
// Callable from any thread; an empty function is ignored. Needs a
// QCoreApplication.
void callOnMain(std::function<void()> fn);

// What background tasks post through (the window passes callOnMain; tests
// run posted functions where they choose).
using Poster = std::function<void(std::function<void()>)>;

}  // namespace gui
