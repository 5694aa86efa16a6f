// A program that Windows' loader cannot start: it imports a function of a DLL that is nowhere
// (its import library is made from absent_library.def; no such DLL is ever built).

extern "C" __declspec(dllimport) int absent_library_function();

int main() {
    return absent_library_function();
}
