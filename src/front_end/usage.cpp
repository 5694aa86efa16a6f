// The usage text and the version line.

#include "front_end/usage.h"

// The macro must expand to a string literal, as it is joined to its neighbours at compile time.
std::string version_text() {
    return "focus_stacker " FOCUS_STACKER_VERSION_STRING "\n";
}

// The literals join into one before version_text() is added, so the help ends with the version
// line.
std::string usage_text() {
    return "usage: focus_stacker INPUT... OUTPUT GPU\n"
           "       focus_stacker --help | --version\n"
           "\n"
           "Stacks photographs of one subject, each focused at another distance, into OUTPUT,\n"
           "sharp throughout, with align_image_stack and enfuse from the program's own folder.\n"
           "  INPUT...  the photographs, one or more, in order of focus distance\n"
           "  OUTPUT    the image to write; its extension sets the format (.tif, .jpg, ...)\n"
           "  GPU       1 lets the aligner use the GPU, 0 does not\n"
           "\n"
           "Standard output: progress in percent, one number per line; 100 last, on success.\n"
           "Standard error: \"ERROR: ...\" lines. Exit status: 0 on success, 1 on failure.\n"
           "\n" +
           version_text();
}
