// The mail check (the check timer), its announcement, the tray's left click
// and the preview of a pending message: the form's handlers that hand work
// to the engine and render what it returns.
#pragma once
#include "engine/checktexts.h"
