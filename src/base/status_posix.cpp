#include <cerrno>
#include <cstring>
#include "base/status.h"

std::string systemErrorText(int code) { return std::strerror(code); }

int lastSystemError() { return errno; }

ErrorKind systemErrorKind(int code) {
    switch (code) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::AccessDenied;
        case EBUSY: return ErrorKind::Busy;
        case EMFILE:
        case ENFILE:
        case ENOMEM: return ErrorKind::NoResources;
        default: return ErrorKind::Io;
    }
}
