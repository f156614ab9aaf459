// A library named icmp.dll that is not the system's: what someone could
// plant in the program's folder or the current folder. It has the entry
// point the tracer looks for first, and one of its own by which a test
// knows it.
extern "C" __declspec(dllexport) void* __stdcall IcmpCreateFile() { return nullptr; }
extern "C" __declspec(dllexport) int hoptrace_planted_icmp() { return 1; }
