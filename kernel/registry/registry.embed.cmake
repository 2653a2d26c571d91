# The catalogue of standard intents, compiled into the library.
orinth_embed(${layer} ${CMAKE_CURRENT_LIST_DIR}/osl_registry.json OSL_REGISTRY_JSON)
