// The program's icon, drawn from the SVG in the shell's resources.
#pragma once

#include <QIcon>

// The icon rendered at the sizes desktops ask for (16 to 256 px).
// Window thread only; needs the application object.
QIcon shellAppIcon();
