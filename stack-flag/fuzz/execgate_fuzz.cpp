// libFuzzer target: execgate as it ships (its main, with -v, -e and -d,
// each from the same starting state) on a file made of the input.  An
// input whose first byte is 0xfc to 0xff stands for a file that is no
// regular one (a directory, a device, a FIFO, a missing name); any other
// input is the bytes of an in-memory file.  Once per input the program is
// also given the input's first two bytes as its option.
//
// Beyond "no crash" it checks every result against the two header formats
// read plainly: a file under 52 bytes, of neither format, or an ELF file
// that is no executable is an unknown type; an ELF file for another
// machine, or an a.out file whose machine byte is not 100, is of the wrong
// architecture; both are refused with their message, status 1 and the file
// unchanged.  Otherwise -v prints the state of bit 0 of the flag field
// (ELF e_flags at 36, the a.out byte at 3) and changes nothing, and -e and
// -d leave a file that differs from the image in that bit alone, set or
// cleared, at the same size, with nothing printed and status 0.  What is
// no regular file is refused with its message on standard error, never
// opened for reading when it could block; any option but the three gives
// the usage text and status 1.
//
// execgate.cpp is one program file; it is compiled into this one with its
// entry renamed, so that it is reached as it ships.
#include "fuzz_support.h"

#include <sys/stat.h>

#define main execgate_main
#include "execgate.cpp"
#undef main

namespace
{

fuzz::MemoryFile *image_file;
fuzz::MemoryFile *out_file;
fuzz::MemoryFile *err_file;
char scratch[256];
std::string special[4]; // for the first bytes 0xfc to 0xff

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

struct Run {
    int status;
    std::string out, err;
};

// execgate OPTION PATH, its standard output and error caught in memory
// files (the program closes its standard output at the end).
Run execgate(const std::string &option, const std::string &path)
{
    out_file->fill("", 0);
    err_file->fill("", 0);
    fflush(stdout);
    fflush(stderr);
    FILE *saved = stdout;
    int saved_err = dup(2);
    stdout = fdopen(open(out_file->path(), O_WRONLY), "w");
    int err = open(err_file->path(), O_WRONLY);
    if (!stdout || err < 0 || dup2(err, 2) < 0)
        fuzz::finding("cannot catch the program's output");
    close(err);
    const char *argv[] = {"execgate", option.c_str(), path.c_str(), nullptr};
    int status = execgate_main(3, const_cast<char **>(argv));
    stdout = saved;
    dup2(saved_err, 2);
    close(saved_err);
    return {status, out_file->contents(), err_file->contents()};
}

void expect(const Run &r, const char *what, int status, const std::string &out,
            const std::string &err)
{
    if (r.status != status || r.out != out || r.err != err)
        fuzz::finding("%s: status %d, \"%s\" and \"%s\" where %d, \"%s\" and \"%s\" were due", what,
                      r.status, r.out.c_str(), r.err.c_str(), status, out.c_str(), err.c_str());
}

void check_image(const std::string &image, char op)
{
    image_file->fill(image.data(), image.size());
    const std::string path = image_file->path();
    Run r = execgate(std::string("-") + op, path);
    std::string after = image_file->contents();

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
    expect(r, "the file", want_status, want_out, "");
    if (after != want_file)
        fuzz::finding("-%c: the file is not what it should be after it", op);
}

void check_special(const std::string &path, char op)
{
    struct stat st;
    std::string err = path;
    if (lstat(path.c_str(), &st) != 0)
        err += ": No such file or directory\n";
    else if (S_ISDIR(st.st_mode))
        err += ": Is a directory\n";
    else
        err += ": Not a regular file\n";
    expect(execgate(std::string("-") + op, path), "no regular file", 1, "", err);
}

void check_option(const std::string &input)
{
    std::string option = input.substr(0, 2);
    option = option.substr(0, option.find('\0'));
    bool valid = option.size() == 2 && option[0] == '-' && strchr("edv", option[1]);
    if (valid)
        return; // the three are checked above
    image_file->fill(input.data(), input.size());
    char usage[sizeof usage_text + 16];
    snprintf(usage, sizeof usage, usage_text, "execgate");
    expect(execgate(option, image_file->path()), "a bad option", 1, usage, "");
    if (image_file->contents() != input)
        fuzz::finding("a bad option changed the file");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    image_file = new fuzz::MemoryFile("execgate-fuzz");
    out_file = new fuzz::MemoryFile("execgate-fuzz-out");
    err_file = new fuzz::MemoryFile("execgate-fuzz-err");
    const char *tmp = getenv("TMPDIR");
    snprintf(scratch, sizeof scratch, "%s/execgate-fuzz.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(scratch))
        fuzz::finding("cannot make a scratch directory");
    special[0] = scratch;
    special[1] = "/dev/null";
    special[2] = std::string(scratch) + "/fifo";
    special[3] = std::string(scratch) + "/missing";
    if (mkfifo(special[2].c_str(), 0600) != 0)
        fuzz::finding("cannot make a FIFO");
    atexit([] {
        unlink(special[2].c_str());
        rmdir(scratch);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    for (char op : {'v', 'e', 'd'}) {
        if (size > 0 && data[0] >= 0xfc)
            check_special(special[data[0] - 0xfc], op);
        else
            check_image(input, op);
    }
    check_option(input);
    return 0;
}
