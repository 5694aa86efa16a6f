// What only the Windows executable carries: its version record, its manifest, and the DLLs it
// needs. The executable's file name is the first argument.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

// Checks a built Windows program from outside, through its resources and import table, without
// ever starting it. The entry point stores the path given on the command line here before the
// tests run, and each test opens that file afresh, so the tests share nothing but this path and
// can run in any order. Helpers turn raw Windows data into strings that outlive the buffer or
// mapping they came from.
std::wstring executable;

// Looks a name up in one fixed language and code page block, so a record that keeps its strings
// under another block reads as missing. The placeholder makes the caller's comparison fail with
// readable text. The value found points into the record, hence the copy.
std::wstring version_string(const std::vector<char>& record, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(record.data(), key.c_str(), &value, &length) || length == 0) {
        return L"<missing>";
    }
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsExecutable, CarriesItsVersionRecord) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(executable.c_str(), 0, size, record.data()));

    EXPECT_EQ(version_string(record, L"FileDescription"), L"Focus Stacking");
    EXPECT_EQ(version_string(record, L"FileVersion"), L"1.0.1.1");
    EXPECT_EQ(version_string(record, L"ProductVersion"), L"1.0.1.1");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: (0, 1) gives 0x00010000 for 1.0 and (1, 1) gives
    // 0x00010001 for 1.1, together 1.0.1.1. These numbers are stored apart from the strings above,
    // so a version change has to reach both.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(1, 1));
    EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
    EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(1, 1));
}

TEST(WindowsExecutable, ManifestRunsAsInvokerInUtf8AndLongPathAware) {
    HMODULE image = LoadLibraryExW(executable.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(image, resource)));
    // Resource data carries no terminating null, so the length comes from the resource itself. The
    // copy must be made before FreeLibrary unmaps the text.
    const std::string manifest(text, SizeofResource(image, resource));
    FreeLibrary(image);

    // Matched as exact text: other spacing or attribute order in the manifest would fail.
    for (const char* setting :
         {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
          "WindowsSettings\">UTF-8</activeCodePage>", "WindowsSettings\">true</longPathAware>"}) {
        EXPECT_NE(manifest.find(setting), std::string::npos) << setting << " in " << manifest;
    }
}

std::set<std::string> imported_dlls() {
    // Mapped as an image without running or loading anything, so the import table can be read
    // at its relative addresses.
    HMODULE image = LoadLibraryExW(executable.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and
    // an empty set returned.
    if (image == nullptr) {
        ADD_FAILURE() << "cannot map the executable: " << GetLastError();
        return {};
    }
    const auto* base = reinterpret_cast<const BYTE*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::set<std::string> names;
    // The table has no count; a descriptor without a name ends it.
    for (auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        std::string name(reinterpret_cast<const char*>(base + entry->Name));
        // Linkers spell DLL names in varying case: "KERNEL32.dll" becomes "kernel32.dll" to match
        // the list.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.insert(name);
    }
    FreeLibrary(image);
    return names;
}

TEST(WindowsExecutable, NeedsNoDllBeyondTheSystemsOwn) {
    // The metadata library asks for the process, shell and socket libraries, which every Windows
    // has in its system folder.
    const std::set<std::string> system_dlls = {"kernel32.dll", "msvcrt.dll", "user32.dll",
                                               "advapi32.dll", "psapi.dll",  "shell32.dll",
                                               "ws2_32.dll"};
    const std::set<std::string> imported = imported_dlls();
    // Guards the loop below, which would pass on an empty set.
    EXPECT_TRUE(imported.count("kernel32.dll"));
    for (const std::string& dll : imported) {
        EXPECT_TRUE(system_dlls.count(dll)) << dll << " is not part of Windows";
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest has removed its own options by now, leaving the program name and the path.
    if (argc != 2) {
        std::fprintf(stderr, "usage: windows_executable_tests FOCUS_STACKER_EXE\n");
        return 2;
    }
    const std::string narrow = argv[1];
    executable.assign(narrow.begin(), narrow.end());
    return RUN_ALL_TESTS();
}
