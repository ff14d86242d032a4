/*
 * Checks descriptors 0 to 2 in rising order and must run before the program opens any file.
 */
#include "image/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool hold_closed_standard_streams() {
    bool stdout_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        stdout_closed = stdout_closed || fd == STDOUT_FILENO;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // open returns the lowest free descriptor, usually fd itself; dup2 is needed otherwise.
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return stdout_closed;
}
