#pragma once

#include <string>

#include "platform/held_folders/held_folder.h"
#include "platform/markers_and_locks/owner_marker.h"

// Removing a held folder and all it holds, one implementation per platform.

// Removes the held folder and everything in it, however deep, never following a link out of it
// (a link inside is removed as a link; on Windows a reparse point is left as it is) nor entering
// another file system mounted inside it (left as it is), and the folder itself only while its name
// still leads to it; the held marker of that name
// (if any) goes last, and only when everything else has gone, so that what could not be removed
// is still marked for a later run to finish. Files that another program holds open for a moment
// (a virus scanner, an indexer) are retried for about a second; whatever still cannot be removed
// then is left, silently. The marker is released and the folder closed either way.
void remove_held_folder(HeldFolder& folder, const std::string& marker_name, OwnerMarker marker);
