// The reference a model writes programs from: the language guide, compiled in from docs/language.md.
#pragma once

#include <string>
#include <string_view>

namespace orinth {

// The guide as Markdown, byte for byte the file docs/language.md of this build.
std::string_view language_reference();

// The prompt for writing a program: what to do, the guide, the catalogue of standard intents as
// a table, a worked example (examples/demo.orn), and the task when one is given.
std::string program_writing_prompt(std::string_view task);

}  // namespace orinth
