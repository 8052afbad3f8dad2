// qavpack's way of showing a stranger's bytes: the archive tools' display
// rule (qav_shown.h), the one the stub's console shows names and its
// comment by, which qavpack -t and -x print through.
#include "qavpack_shown.h"

#include "qav_shown.h"

namespace qavpack
{

std::string shown(const std::string &name)
{
    std::string out;
    char code[4];
    for (size_t i = 0; i < name.size();) {
        bool escaped = true;
        // A NUL inside the string ends no text here: it is shown like a control.
        int n = name[i] ? qav_shown_unit(name.c_str() + i, &escaped) : 1;
        for (; n > 0; n--, i++) {
            if (escaped)
                out.append(code, qav_escape_byte(uint8_t(name[i]), code));
            else
                out += name[i];
        }
    }
    return out;
}

} // namespace qavpack
