.pragma library
// Text formatting shared by the window and the overlay.

function valid(v) {
    return typeof v === "number" && isFinite(v) && v >= 0
}

function num(v, fallback) {
    return typeof v === "number" && isFinite(v) ? v : fallback
}

function pad2(n) {
    return n < 10 ? "0" + n : "" + n
}

// 3900 s -> "1h05m", 600 s -> "10min".
function duration(secs) {
    const s = Math.max(0, Math.round(num(secs, 0)))
    const h = Math.floor(s / 3600)
    const m = Math.floor((s % 3600) / 60)
    return h > 0 ? h + "h" + pad2(m) + "m" : m + "min"
}

function earnedBadges(badges) {
    return (badges || []).filter(b => b && (b.earned === undefined || b.earned === true))
}

// One line about the newest session record.
function lastSessionLine(s) {
    if (!s || s.dur_s === undefined || s.dur_s === null)
        return "Inativa"
    let t = duration(s.dur_s)
    if (valid(s.direct_ms) && valid(s.relay_ms)) {
        const d = Math.round(s.direct_ms), r = Math.round(s.relay_ms)
        const saved = Math.round(s.direct_ms - s.relay_ms)
        t += " · direta " + d + "ms → relay " + r + "ms"
        t += saved > 0 ? " (−" + saved + "ms)" : " (direta venceu)"
    } else {
        t += " · " + (s.game ? s.game : "sessão anterior")
    }
    if (num(s.fps_avg, 0) > 0) {
        t += " · " + Math.round(s.fps_avg) + "fps"
        if (num(s.fps_low1, 0) > 0)
            t += " (1% " + Math.round(s.fps_low1) + ")"
    }
    return t
}

// The one-line summary the share button copies.
function shareText(s, badges) {
    s = s || {}
    let t = "Tidewell"
    const earned = earnedBadges(badges)
    if (earned.length > 0 && earned[0].label)
        t += " · " + String(earned[0].label).toUpperCase()
    t += " · " + (s.game ? s.game : "sessão")
    if (valid(s.direct_ms) && valid(s.relay_ms)) {
        const d = Math.round(s.direct_ms), r = Math.round(s.relay_ms)
        t += " — ping " + d + "ms → " + r + "ms"
        const p = s.direct_ms > 0 ? Math.round(100 * (1 - s.relay_ms / s.direct_ms)) : 0
        if (p > 0)
            t += " (−" + p + "%)"
        t += " · " + duration(s.dur_s)
        if (s.spikes === 0)
            t += " · 0 spikes"
        if (num(s.fps_avg, 0) > 0) {
            t += " · " + Math.round(s.fps_avg) + " fps"
            if (num(s.fps_low1, 0) > 0)
                t += " (1% low " + Math.round(s.fps_low1) + ")"
        }
    } else {
        t += " — " + duration(s.dur_s) + " otimizados"
    }
    return t
}

// "49.6" -> "50", negative -> the dash.
function ms(v) {
    return valid(v) ? "" + Math.round(v) : "—"
}

function oneDecimal(v) {
    return valid(v) ? v.toFixed(1) : "—"
}
