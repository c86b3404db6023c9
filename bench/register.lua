-- Registrations as the game sends them (all six fields, CP932 percent-escaped).
local i = 0
request = function()
    i = i + 1
    local path = "/hakodrop_ranking/post_ranking.php?point=" .. ((i % 235) * 10)
        .. "&name=%96%BC%91O" .. (i % 1000) .. "&age=20&sex=" .. (i % 3)
        .. "&comment=wrk%20bench&percent=" .. (i % 101)
    return wrk.format("GET", path)
end
