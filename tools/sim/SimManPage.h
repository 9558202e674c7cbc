// What orva-ipc-sim(1) says beyond its option tables.
#pragma once

#include "ManPage.h"

namespace Orva::Ipc::Sim {

Tools::ManPage SimManPage();

}  // namespace Orva::Ipc::Sim
