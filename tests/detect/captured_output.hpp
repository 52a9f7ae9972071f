#pragma once
// What a piece of code printed: the detector reports its loading on standard
// output and its refusals on standard error, and the tests read both.
#include <gtest/gtest.h>

#include <string>

struct Captured {
    std::string out, err;
};

template <class F>
Captured capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}
