# The language guide and the worked example, compiled into the library: the reference both
# servers give is the guide itself, so the two never drift apart.
orinth_embed(${layer} ${PROJECT_SOURCE_DIR}/docs/language.md LANGUAGE_GUIDE_MD)
orinth_embed(${layer} ${PROJECT_SOURCE_DIR}/examples/demo.orn WORKED_EXAMPLE_ORN)
