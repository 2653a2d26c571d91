# What a JavaScript guest loads to send fetch through its egress proxy, as orinth::FETCH_PROXY_JS.
orinth_embed(${layer} ${CMAKE_CURRENT_LIST_DIR}/fetch_proxy.js FETCH_PROXY_JS)
