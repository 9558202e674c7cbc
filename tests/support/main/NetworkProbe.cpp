// Probe run at configure time: exits 0 when a process can enter a private network namespace the
// way the integration tests' main does, so CTest knows whether they may run in parallel.
#include "testing/IsolatedNetwork.cpp"

int main()
{
    std::string why;
    return Orva::Ipc::Testing::EnterIsolatedNetwork(why) ? 0 : 1;
}
