pragma Singleton
import QtQuick

// Text formatting shared by the window and the overlay.
QtObject {
    id: fmt

    function valid(v) {
        return typeof v === "number" && isFinite(v) && v >= 0
    }

    function num(v, fallback) {
        return typeof v === "number" && isFinite(v) ? v : fallback
    }

    function pad2(n) {
        return n < 10 ? "0" + n : "" + n
    }

    // 3900 s -> "1h05m", 600 s -> "10min", 44 s -> "44s".
    function duration(secs) {
        const s = Math.max(0, Math.round(fmt.num(secs, 0)))
        if (s > 0 && s < 60)
            return s + "s"
        const h = Math.floor(s / 3600)
        const m = Math.floor((s % 3600) / 60)
        return h > 0 ? h + "h" + fmt.pad2(m) + "m" : m + "min"
    }

    function earnedBadges(badges) {
        return (badges || []).filter(b => b && (b.earned === undefined || b.earned === true))
    }

    // One line about the newest session record.
    function lastSessionLine(s) {
        if (!s || s.dur_s === undefined || s.dur_s === null)
            return "Inativa"
        let t = fmt.duration(s.dur_s)
        if (fmt.valid(s.direct_ms) && fmt.valid(s.relay_ms)) {
            const d = Math.round(s.direct_ms), r = Math.round(s.relay_ms)
            const saved = Math.round(s.direct_ms - s.relay_ms)
            t += " · direta " + d + "ms → relay " + r + "ms"
            t += saved > 0 ? " (−" + saved + "ms)" : " (direta venceu)"
        } else {
            t += " · " + (s.game ? s.game : "sessão anterior")
        }
        if (fmt.num(s.fps_avg, 0) > 0) {
            t += " · " + Math.round(s.fps_avg) + "fps"
            if (fmt.num(s.fps_low1, 0) > 0)
                t += " (1% " + Math.round(s.fps_low1) + ")"
        }
        return t
    }

    // The one-line summary the share button copies.
    function shareText(s, badges) {
        s = s || {}
        let t = "Tidewell"
        const earned = fmt.earnedBadges(badges)
        if (earned.length > 0 && earned[0].label)
            t += " · " + String(earned[0].label).toUpperCase()
        t += " · " + (s.game ? s.game : "sessão")
        if (fmt.valid(s.direct_ms) && fmt.valid(s.relay_ms)) {
            const d = Math.round(s.direct_ms), r = Math.round(s.relay_ms)
            t += " — ping " + d + "ms → " + r + "ms"
            const p = s.direct_ms > 0 ? Math.round(100 * (1 - s.relay_ms / s.direct_ms)) : 0
            if (p > 0)
                t += " (−" + p + "%)"
            t += " · " + fmt.duration(s.dur_s)
            if (s.spikes === 0)
                t += " · 0 spikes"
            if (fmt.num(s.fps_avg, 0) > 0) {
                t += " · " + Math.round(s.fps_avg) + " fps"
                if (fmt.num(s.fps_low1, 0) > 0)
                    t += " (1% low " + Math.round(s.fps_low1) + ")"
            }
        } else {
            t += " — " + fmt.duration(s.dur_s) + " otimizados"
        }
        return t
    }

    // "49.6" -> "50", negative -> the dash.
    function ms(v) {
        return fmt.valid(v) ? "" + Math.round(v) : "—"
    }

    function oneDecimal(v) {
        return fmt.valid(v) ? v.toFixed(1) : "—"
    }
}
