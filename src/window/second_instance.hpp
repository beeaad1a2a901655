// What the running copy does when a later copy of the program hands over to
// it: bring the main window forward, and nothing else.
#pragma once
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace talvo {

// The single-instance plug-in's callback; the later copy's arguments and
// working folder are deliberately ignored.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);
// The single-call form of the same callback.
void on_second_instance_once(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace talvo
