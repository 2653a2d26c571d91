-- Drives `orinth lsp` from Neovim's own language client, headless: waits for diagnostics, asks
-- for hover, definition, completion, formatting and a code action, applies the action's edit, and
-- writes what it saw as JSON to the file named by ORINTH_NVIM_RESULTS.
local results = {}
local program = os.getenv("ORINTH_PROGRAM")
local client_id = vim.lsp.start_client({
  name = "orinth",
  cmd = { program, "lsp" },
  root_dir = vim.fn.getcwd(),
})
local buffer = vim.api.nvim_get_current_buf()
vim.lsp.buf_attach_client(buffer, client_id)

local function wait_for(what, predicate)
  local ok = vim.wait(20000, predicate, 20)
  results[what .. "_in_time"] = ok
  return ok
end

local function request(method, params)
  local answers = vim.lsp.buf_request_sync(buffer, method, params, 20000) or {}
  local answer = answers[client_id]
  return answer and answer.result
end

local function at(line, character)
  return { textDocument = vim.lsp.util.make_text_document_params(buffer), position = { line = line, character = character } }
end

wait_for("diagnostics", function() return #vim.diagnostic.get(buffer) > 0 end)
results.diagnostics = {}
for _, d in ipairs(vim.diagnostic.get(buffer)) do
  table.insert(results.diagnostics, { lnum = d.lnum, col = d.col, end_col = d.end_col, severity = d.severity, message = d.message })
end

local hover = request("textDocument/hover", at(6, 14))
results.hover = hover and hover.contents and hover.contents.value or vim.NIL

local definition = request("textDocument/definition", at(6, 14))
results.definition = definition and definition[1] and definition[1].range.start or vim.NIL

local completion = request("textDocument/completion", at(5, 11))
results.completion = {}
for _, item in ipairs((completion and completion.items) or {}) do table.insert(results.completion, item.label) end

-- The quick fix for the bare address on line 10 (from 0), applied as the client applies edits.
local params = { textDocument = vim.lsp.util.make_text_document_params(buffer),
                 range = { start = { line = 10, character = 20 }, ["end"] = { line = 10, character = 20 } },
                 context = { diagnostics = {} } }
local actions = request("textDocument/codeAction", params) or {}
results.actions = {}
for _, action in ipairs(actions) do table.insert(results.actions, action.title) end
if actions[1] then vim.lsp.util.apply_workspace_edit(actions[1].edit, "utf-16") end
results.after_fix = vim.api.nvim_buf_get_lines(buffer, 10, 11, false)[1]
wait_for("fewer_diagnostics", function() return #vim.diagnostic.get(buffer) == #results.diagnostics - 1 end)

vim.lsp.buf.formatting_sync(nil, 20000)
results.formatted = vim.api.nvim_buf_get_lines(buffer, 0, -1, false)

local file = io.open(os.getenv("ORINTH_NVIM_RESULTS"), "w")
file:write(vim.fn.json_encode(results))
file:close()
vim.lsp.stop_client(client_id)
vim.cmd("qa!")
