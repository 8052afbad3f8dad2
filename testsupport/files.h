// File helpers for tests: a private temporary directory that removes itself,
// and whole-file reads and writes that fail the test loudly.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace tsup
{

class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const
    {
        return path_;
    }
    std::string operator/(const std::string &name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
// The file's contents, or "" when it cannot be opened (not there yet, gone).
std::string read_file_or_empty(const std::string &path);
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644);
bool exists(const std::string &path);
// The file's size in bytes, or -1 when it is not there.
long long file_size(const std::string &path);
// The lines of `text`, without their newlines.
std::vector<std::string> split_lines(const std::string &text);

} // namespace tsup
