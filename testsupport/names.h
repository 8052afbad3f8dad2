// Names for parameterised test cases, which GoogleTest allows only letters,
// digits and underscores.
#pragma once

#include <cctype>
#include <string>

namespace tsup
{

// `what` with every character other than a letter or digit made '_':
// "-f 0 (no pause)" becomes "_f_0__no_pause_".
inline std::string case_name(std::string what)
{
    for (char &c : what)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return what;
}

} // namespace tsup
