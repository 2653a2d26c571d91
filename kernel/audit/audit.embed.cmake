# The audit's system prompt, compiled into the library as orinth::AUDIT_SYSTEM_PROMPT.
orinth_embed(${layer} ${CMAKE_CURRENT_LIST_DIR}/audit_system_prompt.txt AUDIT_SYSTEM_PROMPT)
