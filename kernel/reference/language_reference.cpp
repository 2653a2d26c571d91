// The compiled-in guide, and the prompt built around it with the intent catalogue and an example.
#include "kernel/reference/language_reference.hpp"

#include "kernel/registry/registry.hpp"

namespace orinth {

// Builds one prompt string in a fixed order: instructions, the task if there is one, the guide, a
// table row for each catalogue entry, then the worked example. The guide accessor returns a view
// of the constant, while the prompt is a new string that copies everything into itself.
extern const std::string_view LANGUAGE_GUIDE_MD;
extern const std::string_view WORKED_EXAMPLE_ORN;

std::string_view language_reference() { return LANGUAGE_GUIDE_MD; }

std::string program_writing_prompt(std::string_view task) {
    std::string text =
        "Write a program in Orinth, the language described below. Answer with the whole program in one "
        "```orn block and nothing else. Check it with the orinth_validate tool (it gives the parse error, with a "
        "hint of what to write instead, and warnings about what will not run as written) and fix what it reports "
        "before running it with orinth_execute.\n\n";
    if (!task.empty()) {
        text += "The task:\n\n";
        text += task;
        text += "\n\n";
    }
    text += "# The language guide\n\n";
    text += LANGUAGE_GUIDE_MD;
    text += "\n\n# The catalogue of standard intents\n\n"
            "Name what a node does with one of these in `_intent` when one fits, and declare at least its level in "
            "`_safety`; otherwise give the intent a namespace of your own (`team.summarise`).\n\n"
            "| intent | level | what it does | usual language |\n|---|---|---|---|\n";
    // The loop keeps the temporary registry alive until it ends, because binding to a member of a
    // temporary extends the whole object's life. An entry without a language gets an empty last
    // cell, so the row still has four columns.
    for (const OslEntry& entry : OslRegistry::load().entries)
        text += "| `" + entry.id + "` | " + entry.safety + " | " + entry.description + " | " +
                entry.recommended_lang.value_or("") + " |\n";
    text += "\n# A worked example\n\nA complete program that parses, checks without a warning and runs "
            "(global status SUCCESS):\n\n```orn\n";
    text += WORKED_EXAMPLE_ORN;
    // The closing fence must start its own line, or the code block would not end there.
    if (!text.ends_with("\n")) text += "\n";
    text += "```\n";
    return text;
}

}  // namespace orinth
