// The host's live objects, in anonymous memory, for the object finder.
#pragma once

void objects_create();
