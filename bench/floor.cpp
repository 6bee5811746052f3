// The removal floor: one status query and one removal per name, and
// nothing else.  Reads marker lines (ETB, name, line feed) and does
// stat() and unlink() of DIR/name.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: floor-stat-unlink DIR <markers\n", stderr);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    char line[4096];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char* name = line + (line[0] == '\x17' ? 1 : 0);
        name[std::strcspn(name, "\n")] = '\0';
        const std::string path = dir + name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0)
            static_cast<void>(unlink(path.c_str()));
    }
    return 0;
}
