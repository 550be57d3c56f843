// A program other than the demo child, for tests in which a launch must not
// run it: all it does is say so on its standard error.

#include <windows.h>

int main() {
    static const char Text[] = "other program\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), Text, sizeof(Text) - 1, &written, nullptr);
    return 3;
}
