// Helpers of the sensor tests that run quex-host as a program: a temporary directory of the
// test's own, shell quoting of the words of a command, and reading a file it wrote.
// Plain functions on values; any thread may call them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sensor_test {

// `s` as one word of a shell command.
inline std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new directory "/tmp/<stem>-XXXXXX"; empty when none could be made. The caller removes it
// with remove_tree.
inline std::string make_temp_dir(const std::string &stem)
{
    std::string path = "/tmp/" + stem + "-XXXXXX";
    return mkdtemp(path.data()) ? path : std::string();
}

inline void remove_tree(const std::string &dir)
{
    if (!dir.empty()) {
        std::system(("rm -rf " + shell_quoted(dir)).c_str());
    }
}

} // namespace sensor_test
