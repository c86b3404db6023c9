-- The top-30 window's requests: rows 0 to 29 in turn.
local i = 0
request = function()
    local path = "/hakodrop_ranking/get_top30ranking.php?num=" .. (i % 30)
    i = i + 1
    return wrk.format("GET", path)
end
