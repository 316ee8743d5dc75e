// The program of a bench built into a shared library (bench/CMakeLists.txt).
extern "C" int lumo_vm_bench_main(int argc, char** argv);

int main(int argc, char** argv) { return lumo_vm_bench_main(argc, argv); }
