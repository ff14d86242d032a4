// The standard streams of a host tool at its start.
#pragma once

// A closed standard stream would be taken by the next file opened (the
// boot image, say), and what is printed would land in it: a closed one
// reads from or writes to /dev/null instead. Returns whether stdout was
// closed, so that the tool can fail as a write to it would.
bool hold_closed_standard_streams();
