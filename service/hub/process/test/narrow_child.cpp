// A program built with main, as most C and C++ programs are: the C runtime
// hands it the command line converted to the system's ANSI code page. It
// writes that command line, "cmdline=[<bytes>]" LF, then each argument as
// it arrived, "argv[i]=[<bytes>]" LF, on its standard error.

#include <windows.h>

#include <string>

int main(int argc, char** argv) {
    std::string out = "cmdline=[" + std::string(GetCommandLineA()) + "]\n";
    for (int i = 0; i < argc; ++i) out += "argv[" + std::to_string(i) + "]=[" + argv[i] + "]\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    return 0;
}
