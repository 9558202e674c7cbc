// The timer of the library's own waits.
#pragma once

#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace Orva::Ipc {

// A steady timer bound to the io_context's own executor type rather than Asio's type-erased
// default one: each handler it completes then runs through the io_context's code alone, without
// the type-erased executor's path instantiated for every handler type (about half a kilobyte of
// code each on the device). The waits behave the same: the library's io_context is the only
// executor these timers ever have.
using LoopTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::io_context::executor_type>;

}  // namespace Orva::Ipc
