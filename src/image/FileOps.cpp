#include "image/FileOps.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvelo::image {
namespace {

int SystemMkstemps(char* nameTemplate, int suffixLength) {
    return ::mkostemps(nameTemplate, suffixLength, O_CLOEXEC);
}

const FileOps kSystemFileOps = {
    SystemMkstemps, ::fchmod, ::writev, ::close, ::rename, ::unlink,
};

}  // namespace

const FileOps& SystemFileOps() { return kSystemFileOps; }

const FileOps* g_fileOps = &kSystemFileOps;

}  // namespace tarvelo::image
