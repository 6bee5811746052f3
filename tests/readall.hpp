// Reading a descriptor to its end, for tests and fuzz targets.
#pragma once

#include <string>
#include <unistd.h>

// Everything from fd's offset to its end.
inline std::string readRest(int fd)
{
    std::string all;
    char buf[65536];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        all.append(buf, static_cast<std::size_t>(n));
    return all;
}
