// The program's entry: assembles the application, reads the window and
// render settings, and hands everything to the runtime's event loop.
#pragma once

namespace kelvo {

int main();

}  // namespace kelvo
