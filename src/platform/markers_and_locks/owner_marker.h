#pragma once

#include <string>

#include "platform/held_folders/held_folder.h"

// A marker file that shows a folder's owner is alive for as long as the owner holds it (a lock
// on Linux; a handle that shares no deletion on Windows), and that ends with its owner, however
// that ends. -1 when it could not be made.
using OwnerMarker = long long;
constexpr OwnerMarker no_owner_marker = -1;

// Creates the marker of that name in the held folder with the text in it and holds it; its
// content is in place before anyone can claim it.
OwnerMarker hold_owner_marker(const HeldFolder& folder, const std::string& name,
                              const std::string& text);

// When the held folder's marker of that name is a regular file of the running user's (not a
// link) and nobody holds it any more, takes it over (held as by its owner, so that of several
// claimers at once only one succeeds) and gives its text (up to a few KB).
OwnerMarker claim_abandoned_marker(const HeldFolder& folder, const std::string& marker_name,
                                   std::string& text);

// Lets the marker go and leaves the file as it is.
void release_owner_marker(OwnerMarker marker);
