// libFuzzer target: a whole file's bytes as an in-memory file, shown, set
// and cleared by execgate's own handling of one file (handle_file, with
// -v, -e and -d), each from the same starting image.
//
// Beyond "no crash" it checks every result against the two header formats
// read plainly: a file under 52 bytes, of neither format, or an ELF file
// that is no executable is an unknown type; an ELF file for another
// machine, or an a.out file whose machine byte is not 100, is of the wrong
// architecture; both are refused with their message, status 1 and the file
// unchanged.  Otherwise -v prints the state of bit 0 of the flag field
// (ELF e_flags at 36, the a.out byte at 3) and changes nothing, and -e and
// -d leave a file that differs from the image in that bit alone, set or
// cleared, at the same size, with nothing printed and status 0.
//
// execgate.cpp is one program file; it is compiled into this one with its
// entry renamed, so that its file handling is reached as it ships.
#include "fuzz_support.h"

#define main execgate_main
#include "execgate.cpp"
#undef main

namespace
{

fuzz::MemoryFile *image_file;

enum Kind { UNKNOWN, WRONG_ARCH, ELF, AOUT };

unsigned u16_at(const std::string &d, size_t at)
{
    return (unsigned char)d[at] | (unsigned)(unsigned char)d[at + 1] << 8;
}

Kind kind_of(const std::string &d)
{
    if (d.size() < 52)
        return UNKNOWN;
    if (d.compare(0, 4, "\177ELF") == 0) {
        if (u16_at(d, 16) != 2)
            return UNKNOWN;
        return u16_at(d, 18) == 3 ? ELF : WRONG_ARCH;
    }
    unsigned magic = u16_at(d, 0);
    if (magic != 0410 && magic != 0413 && magic != 0314)
        return UNKNOWN;
    return (unsigned char)d[2] == 100 ? AOUT : WRONG_ARCH;
}

void check(const std::string &image, char op)
{
    image_file->fill(image.data(), image.size());
    int status = -1;
    std::string out = fuzz::output_of([&] { status = handle_file(image_file->path(), op); });
    std::string after = image_file->contents();
    const std::string path = image_file->path();

    Kind kind = kind_of(image);
    std::string want_out;
    std::string want_file = image;
    int want_status = 0;
    if (kind == UNKNOWN || kind == WRONG_ARCH) {
        want_out = path + (kind == UNKNOWN ? ": Unknown file type\n" : ": Wrong architecture\n");
        want_status = 1;
    } else {
        size_t flag = kind == ELF ? 36 : 3;
        if (op == 'v')
            want_out =
                path + (image[flag] & 1 ? ": Executable" : ": Non-executable") + " stack area\n";
        else if (op == 'e')
            want_file[flag] |= 1;
        else
            want_file[flag] &= ~1;
    }
    if (status != want_status || out != want_out)
        fuzz::finding("-%c: status %d and \"%s\" where %d and \"%s\" were due", op, status,
                      out.c_str(), want_status, want_out.c_str());
    if (after != want_file)
        fuzz::finding("-%c: the file is not what it should be after it", op);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    image_file = new fuzz::MemoryFile("execgate-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string image(reinterpret_cast<const char *>(data), size);
    for (char op : {'v', 'e', 'd'})
        check(image, op);
    return 0;
}
