// Writes the ELF seeds of execgate's fuzz target into a directory: the
// first bytes of small i386 and x86-64 programs and of an i386 shared
// object, as their linker lays them out (the file header, then the start of
// the program header table), cut where the tool stops reading, with the
// flag field in each state and a header one byte short.  They are written
// here, field by field, rather than kept as files: an executable's bytes
// in a source tree are a program without its source.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace
{

// Little-endian fields appended one after the other.
class Image
{
  public:
    Image &u8(uint8_t v)
    {
        bytes_.push_back(static_cast<char>(v));
        return *this;
    }
    Image &u16(uint16_t v)
    {
        return u8(v & 0xff).u8(v >> 8);
    }
    Image &u32(uint32_t v)
    {
        return u16(v & 0xffff).u16(v >> 16);
    }
    Image &u64(uint64_t v)
    {
        return u32(v & 0xffffffff).u32(v >> 32);
    }
    std::string first(size_t n) const
    {
        return bytes_.substr(0, n);
    }

  private:
    std::string bytes_;
};

enum : uint16_t { EXEC = 2, DYN = 3, I386 = 3, X86_64 = 62 };
enum : uint32_t { LOAD = 1, INTERP = 3, PHDR = 6, R = 4, RX = 5 };

// e_ident: the magic, the class (1: 32-bit, 2: 64-bit), little-endian,
// version 1, then padding.
void identification(Image &im, uint8_t elf_class)
{
    im.u8(0x7f).u8('E').u8('L').u8('F').u8(elf_class).u8(1).u8(1);
    for (int i = 0; i < 9; i++)
        im.u8(0);
}

struct Header32 {
    uint16_t type;
    uint32_t entry;
    uint32_t section_offset;
    uint32_t flags;
    uint16_t segments;
    uint16_t sections;
};

void header32(Image &im, const Header32 &h)
{
    identification(im, 1);
    im.u16(h.type).u16(I386).u32(1).u32(h.entry).u32(52).u32(h.section_offset).u32(h.flags);
    im.u16(52).u16(32).u16(h.segments).u16(40).u16(h.sections).u16(h.sections - 1);
}

void segment32(Image &im, uint32_t type, uint32_t offset, uint32_t address, uint32_t size,
               uint32_t flags, uint32_t align)
{
    im.u32(type).u32(offset).u32(address).u32(address).u32(size).u32(size).u32(flags).u32(align);
}

// An i386 program linked at 0x08048000, with e_flags as given.
std::string i386_program(uint32_t flags)
{
    Image im;
    header32(im, {EXEC, 0x08049050, 0x355c, flags, 11, 29});
    segment32(im, PHDR, 52, 0x08048034, 11 * 32, R, 4);
    segment32(im, INTERP, 0x194, 0x08048194, 19, R, 1);
    segment32(im, LOAD, 0, 0x08048000, 0, R, 0x1000);
    return im.first(128);
}

std::string i386_shared_object()
{
    Image im;
    header32(im, {DYN, 0, 0x34a8, 0, 9, 28});
    segment32(im, LOAD, 0, 0, 0x308, R, 0x1000);
    segment32(im, LOAD, 0x1000, 0x1000, 0x1a4, RX, 0x1000);
    segment32(im, LOAD, 0x2000, 0x2000, 0, R, 0x1000);
    return im.first(128);
}

// An x86-64 program linked at 0x400000.
std::string x86_64_program()
{
    Image im;
    identification(im, 2);
    im.u16(EXEC).u16(X86_64).u32(1).u64(0x401040).u64(64).u64(0x3628).u32(0);
    im.u16(64).u16(56).u16(13).u16(64).u16(30).u16(29);
    im.u32(PHDR).u32(R).u64(64).u64(0x400040).u64(0x400040).u64(13 * 56).u64(13 * 56).u64(8);
    im.u32(INTERP).u32(R);
    return im.first(128);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: execgate_seeds DIRECTORY\n");
        return 2;
    }
    struct Seed {
        const char *name;
        std::string bytes;
    } seeds[] = {
        {"elf-i386", i386_program(0)},
        {"elf-i386-flags10", i386_program(10)},
        {"elf-i386-flags11", i386_program(11)},
        {"elf-52", i386_program(0).substr(0, 52)},
        {"elf-short", i386_program(0).substr(0, 51)},
        {"elf-i386-shared", i386_shared_object()},
        {"elf-x86-64", x86_64_program()},
    };
    for (const Seed &s : seeds) {
        std::ofstream out(std::string(argv[1]) + "/" + s.name, std::ios::binary);
        out << s.bytes;
        if (!out) {
            fprintf(stderr, "execgate_seeds: cannot write %s/%s\n", argv[1], s.name);
            return 1;
        }
    }
    return 0;
}
