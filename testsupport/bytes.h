// Byte-string comparison for tests whose data is not text: on a difference
// the failure gives both sizes and the first offset where they differ,
// instead of two escaped dumps to compare by eye.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tsup
{

inline testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    if (at == got.size() && at == want.size())
        return testing::AssertionSuccess();
    auto byte = [](const std::string &s, size_t i) {
        return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : "(end)";
    };
    return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << at << ": "
                                       << byte(got, at) << " instead of " << byte(want, at);
}

} // namespace tsup
