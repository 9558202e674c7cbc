// What orva-ipc(1) says beyond its option tables.
#pragma once

#include "ManPage.h"

namespace Orva::Ipc::Cli {

Tools::ManPage CliManPage();

}  // namespace Orva::Ipc::Cli
