// Start-up: builds the site record, picks the interface language, registers
// the plug-ins, the application state and the hooks with the window shell,
// builds the application from the built-in configuration and runs the event
// loop on the main thread for the rest of the process.
#pragma once

namespace talvo {

[[noreturn]] void run();

}  // namespace talvo
