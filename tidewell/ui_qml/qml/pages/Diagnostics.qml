pragma ComponentBehavior: Bound
import QtQuick
import tw

// The health scan, the network tools and the speed test. Everything is
// measured by the facade off the UI thread; the page only shows it.
PageBase {
    id: page
    objectName: "diagnosticsPage"
    readonly property var scan: Backend.scanResult
    readonly property var analysis: page.scan.analysis ?? ({})
    readonly property var findings: page.analysis.findings ?? []
    readonly property var servers: page.scan.servers ?? []
    readonly property var tools: Backend.toolResults
    readonly property var speedResult: Backend.speed
    property real scanPct: 0
    property string scanStage: ""

    Connections {
        target: Backend
        function onScanProgress(pct, label) {
            page.scanPct = pct
            page.scanStage = label
        }
    }

    function ms(v) {
        if (typeof v !== "number" || !isFinite(v))
            return "—"
        if (v < 1)
            return "< 1 ms" // below what the tools tell apart
        return (v < 10 ? Fmt.decimal(v, 1) : Math.round(v)) + " ms"
    }
    function pct(v) {
        return typeof v === "number" && isFinite(v) ? Math.round(v) + "%" : "—"
    }
    // A stage's colour by its figures, with the scan's own limits.
    function statsColor(s, warnMs) {
        if (!s || typeof s.avg !== "number")
            return Theme.bad
        if (s.loss >= 20)
            return Theme.bad
        if (s.loss > 2 || s.avg > warnMs || (s.jitter ?? 0) > 30)
            return Theme.warn
        return Theme.good
    }
    function severityColor(sev) {
        return sev === "bad" ? Theme.bad : sev === "warn" ? Theme.warn : Theme.good
    }
    function verdictTitle(v) {
        if (v === "local")
            return "O problema está na sua rede"
        if (v === "offline")
            return "Sem internet"
        if (v === "nodns")
            return "Os nomes não resolvem (DNS)"
        if (v === "routing")
            return "O problema está no caminho até o jogo"
        return "Conexão saudável"
    }
    function verdictText(v) {
        if (v === "local")
            return "Roteador ou Wi-Fi instáveis: nenhum relay resolve isso, comece pela sua rede."
        if (v === "offline")
            return "Nada responde além do roteador: verifique o modem e a operadora. Sem internet, nenhum relay ajuda."
        if (v === "nodns")
            return "A internet responde, mas nenhum servidor DNS: troque o DNS na aba Performance ou reinicie o roteador."
        if (v === "routing")
            return "Sua rede está bem; a perda e a latência vêm depois do roteador. A otimização de rota resolve."
        return "Nenhum problema na sua rede nem no caminho até a internet."
    }
    // The best answering server, for the servers' tile.
    function bestServer() {
        let best = null
        for (let i = 0; i < page.servers.length; ++i) {
            const s = page.servers[i]
            if (typeof s.avg === "number" && (!best || s.avg < best.avg))
                best = s
        }
        return best
    }
    function statsLine(s) {
        return "enviados " + (s.sent ?? 0) + " · recebidos " + (s.recv ?? 0) + " · perda " + page.pct(s.loss)
                + "\n  min " + page.ms(s.min) + " · média " + page.ms(s.avg) + " · máx " + page.ms(s.max)
                + " · jitter " + page.ms(s.jitter)
    }
    // The console's text: each tool that ran or runs, in a fixed order.
    function consoleText() {
        const t = page.tools
        const running = t.running ?? []
        const targets = t.targets ?? ({})
        const names = { ping: "ping", tcping: "tcping", mtr: "mtr" }
        let out = []
        for (const key of ["ping", "tcping", "mtr"]) {
            const busy = running.indexOf(key) >= 0
            if (!busy && t[key] === undefined)
                continue
            out.push("$ " + names[key] + " " + (targets[key] ?? ""))
            if (busy) {
                out.push("  medindo…")
            } else if (key === "mtr") {
                const hops = t.mtr
                if (hops.length === 0)
                    out.push("  nenhum salto respondeu")
                for (const h of hops)
                    out.push("  " + String(h.hop).padStart(2, " ") + "  " + (h.ip || "*").padEnd(15, " ")
                             + (h.ip ? "  " + page.ms(h.avg) + "  perda " + page.pct(h.loss) : "  sem resposta"))
            } else {
                out.push("  " + page.statsLine(t[key]))
            }
            out.push("")
        }
        return out.join("\n").trim()
    }

    PageHeader {
        kicker: "05 · RAIO-X DA REDE"
        title: "Diagnóstico"
        subtitle: "Análise completa da sua conexão."
    }

    // --- health scan -----------------------------------------------------------------
    Card {
        objectName: "scanCard"
        width: page.contentW
        height: scanCol.implicitHeight + 40
        Column {
            id: scanCol
            width: parent.width
            spacing: 16
            Item {
                width: parent.width
                height: Math.max(scanIntro.implicitHeight, scanButton.implicitHeight)
                Column {
                    id: scanIntro
                    anchors.left: parent.left
                    anchors.right: scanButton.left
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        text: "Verificação de saúde"
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: "Testa sua rede local, a internet, o DNS e os servidores Tidewell e diz onde está o problema."
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                GradientButton {
                    id: scanButton
                    objectName: "scanButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.analysis.score === undefined ? "Iniciar verificação" : "Verificar de novo"
                    busy: Backend.scanBusy
                    onClicked: Backend.runScan()
                }
            }
            Column {
                objectName: "scanProgress"
                visible: Backend.scanBusy
                width: parent.width
                spacing: 6
                Rectangle {
                    width: parent.width
                    height: 6
                    radius: 3
                    color: Theme.cardTop
                    Rectangle {
                        width: parent.width * Math.max(0.03, Math.min(1, page.scanPct))
                        height: parent.height
                        radius: 3
                        color: Theme.accent
                        Behavior on width { NumberAnimation { duration: Theme.dMed } }
                    }
                }
                Text {
                    objectName: "scanStage"
                    text: (page.scanStage || "Preparando") + "…"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
            }
            Row {
                objectName: "scanSummary"
                visible: page.analysis.score !== undefined
                width: parent.width
                spacing: 20
                ScoreRing {
                    id: ring
                    objectName: "scanScore"
                    value: page.analysis.score ?? -1
                    label: "saúde"
                }
                Column {
                    width: parent.width - ring.width - parent.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        objectName: "scanVerdict"
                        width: parent.width
                        text: page.verdictTitle(page.analysis.verdict)
                        color: Theme.text
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 18
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: page.verdictText(page.analysis.verdict)
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 13
                    }
                }
            }
            Grid {
                id: stages
                visible: page.analysis.score !== undefined
                width: parent.width
                columns: page.contentW > 760 ? 4 : 2
                columnSpacing: 12
                rowSpacing: 12
                readonly property real tileW: (width - (columns - 1) * columnSpacing) / columns
                readonly property var best: page.bestServer()
                Repeater {
                    model: [
                        { id: "gateway", label: "ROTEADOR",
                          value: page.scan.gateway ? page.ms(page.scan.gateway.avg) : "não encontrado",
                          detail: page.scan.gateway ? "perda " + page.pct(page.scan.gateway.loss) + " · jitter " + page.ms(page.scan.gateway.jitter) : "sem resposta no caminho",
                          color: page.scan.gateway ? page.statsColor(page.scan.gateway, 15) : Theme.muted },
                        { id: "internet", label: "INTERNET",
                          value: page.ms(page.scan.internet?.avg),
                          detail: page.scan.internet ? "perda " + page.pct(page.scan.internet.loss) + " · jitter " + page.ms(page.scan.internet.jitter) : "—",
                          color: page.statsColor(page.scan.internet, 120) },
                        { id: "dns", label: "DNS",
                          value: !page.scan.dns ? "—" : typeof page.scan.dns.median_ms === "number" ? page.ms(page.scan.dns.median_ms) : "sem resposta",
                          detail: page.scan.dns ? (page.scan.dns.name ?? "") + " · " + (page.scan.dns.ip ?? "") : "nenhum resolvedor respondeu",
                          color: !page.scan.dns || typeof page.scan.dns.median_ms !== "number" ? Theme.bad : page.scan.dns.median_ms > 60 ? Theme.warn : Theme.good },
                        { id: "servers", label: "SERVIDORES",
                          value: stages.best ? page.ms(stages.best.avg) : (page.servers.length ? "sem resposta" : "—"),
                          detail: stages.best ? stages.best.name + " · " + page.servers.filter(s => typeof s.avg === "number").length + " de " + page.servers.length + " responderam"
                                              : (page.servers.length ? page.servers.length + " servidor(es) em silêncio" : "nenhum servidor configurado"),
                          color: stages.best ? (stages.best.avg > 150 ? Theme.warn : Theme.good) : page.servers.length ? Theme.bad : Theme.muted }
                    ]
                    delegate: Rectangle {
                        id: tile
                        required property var modelData
                        objectName: "stage_" + tile.modelData.id
                        width: stages.tileW
                        height: 92
                        radius: Theme.rSm
                        color: Theme.surface
                        border.width: 1
                        border.color: Theme.border
                        Rectangle {
                            width: 3
                            height: parent.height - 24
                            x: 0
                            anchors.verticalCenter: parent.verticalCenter
                            radius: 1.5
                            color: tile.modelData.color
                        }
                        Column {
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 4
                            Text {
                                text: tile.modelData.label
                                color: Theme.muted
                                font.family: Theme.font
                                font.pixelSize: 11
                                font.bold: true
                                font.letterSpacing: 1.2
                            }
                            Text {
                                objectName: "stageValue"
                                width: parent.width
                                text: tile.modelData.value
                                color: tile.modelData.color
                                elide: Text.ElideRight
                                font.family: Theme.font
                                font.pixelSize: 20
                                font.bold: true
                            }
                            Text {
                                width: parent.width
                                text: tile.modelData.detail
                                color: Theme.faint
                                elide: Text.ElideRight
                                font.family: Theme.font
                                font.pixelSize: 11
                            }
                        }
                    }
                }
            }
        }
    }

    SectionTitle {
        visible: page.findings.length > 0
        text: "Recomendações"
    }
    Card {
        objectName: "findingsCard"
        visible: page.findings.length > 0
        width: page.contentW
        height: findingsCol.implicitHeight + 40
        Column {
            id: findingsCol
            width: parent.width
            spacing: 14
            Repeater {
                model: page.findings
                delegate: Item {
                    id: finding
                    required property var modelData
                    width: findingsCol.width
                    height: findingText.implicitHeight
                    Rectangle {
                        id: dot
                        width: 10
                        height: 10
                        radius: 5
                        y: 5
                        color: page.severityColor(finding.modelData.severity)
                    }
                    Column {
                        id: findingText
                        anchors.left: dot.right
                        anchors.leftMargin: 12
                        anchors.right: parent.right
                        spacing: 2
                        Text {
                            width: parent.width
                            text: finding.modelData.title ?? ""
                            color: page.severityColor(finding.modelData.severity)
                            wrapMode: Text.WordWrap
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            width: parent.width
                            text: finding.modelData.tip ?? ""
                            color: Theme.muted
                            wrapMode: Text.WordWrap
                            font.family: Theme.font
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
    }

    // --- tools -----------------------------------------------------------------------
    SectionTitle { text: "Ferramentas" }
    Card {
        objectName: "toolsCard"
        width: page.contentW
        height: toolsCol.implicitHeight + 40
        Column {
            id: toolsCol
            width: parent.width
            spacing: 12
            Flow {
                width: parent.width
                spacing: 8
                Field {
                    id: hostField
                    objectName: "toolHost"
                    width: 240
                    placeholderText: "host (ex.: 1.1.1.1)"
                    onAccepted: Backend.pingHost(hostField.text)
                }
                Field {
                    id: portField
                    objectName: "toolPort"
                    width: 80
                    text: "443"
                    placeholderText: "porta"
                    validator: IntValidator { bottom: 1; top: 65535 }
                }
                GhostButton {
                    objectName: "pingButton"
                    text: "Ping"
                    enabled: hostField.text.trim() !== ""
                    onClicked: Backend.pingHost(hostField.text)
                }
                GhostButton {
                    objectName: "tcpingButton"
                    text: "TCP ping"
                    enabled: hostField.text.trim() !== ""
                    onClicked: Backend.tcpingHost(hostField.text, portField.text.trim() === "" ? 443 : Number(portField.text))
                }
                GhostButton {
                    objectName: "mtrButton"
                    text: "MTR"
                    enabled: hostField.text.trim() !== ""
                    onClicked: Backend.mtrHost(hostField.text)
                }
            }
            Rectangle {
                width: parent.width
                height: Math.max(140, consoleOut.implicitHeight + 28)
                radius: Theme.rSm
                color: "#07090C"
                border.width: 1
                border.color: Theme.edge
                Text {
                    id: consoleOut
                    objectName: "toolConsole"
                    anchors.fill: parent
                    anchors.margins: 14
                    readonly property string output: page.consoleText()
                    text: consoleOut.output === "" ? "$ resultados aparecem aqui" : consoleOut.output
                    color: consoleOut.output === "" ? Theme.faint : "#B8F5C8"
                    wrapMode: Text.WrapAnywhere
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: 12
                    lineHeight: 1.15
                }
            }
        }
    }

    // --- speed test ------------------------------------------------------------------
    SectionTitle { text: "Velocidade" }
    Card {
        objectName: "speedCard"
        width: page.contentW
        height: speedCol.implicitHeight + 40
        Column {
            id: speedCol
            width: parent.width
            spacing: 16
            Item {
                width: parent.width
                height: Math.max(speedIntro.implicitHeight, speedButton.implicitHeight)
                Column {
                    id: speedIntro
                    anchors.left: parent.left
                    anchors.right: speedButton.left
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        text: "Teste de velocidade"
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 16
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: !Backend.speedBusy ? "medido contra o nosso servidor"
                              : Backend.speedPhase === "up" ? "Medindo upload (2 MB)…" : "Medindo download (6 MB)…"
                        color: Theme.muted
                        wrapMode: Text.WordWrap
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                GradientButton {
                    id: speedButton
                    objectName: "speedButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Testar velocidade"
                    busy: Backend.speedBusy
                    onClicked: Backend.runSpeedTest()
                }
            }
            Row {
                id: speedFigures
                width: parent.width
                spacing: Theme.gap
                readonly property real tileW: (width - spacing) / 2
                Kpi {
                    objectName: "speedDown"
                    width: speedFigures.tileW
                    title: "DOWNLOAD"
                    value: page.speedResult.ok ? Fmt.decimal(page.speedResult.down_mbps, 1) : "—"
                    unit: "Mbps"
                    detail: "do servidor para você"
                    valueColor: Theme.accent
                }
                Kpi {
                    objectName: "speedUp"
                    width: speedFigures.tileW
                    title: "UPLOAD"
                    value: page.speedResult.ok ? Fmt.decimal(page.speedResult.up_mbps, 1) : "—"
                    unit: "Mbps"
                    detail: "de você para o servidor"
                    valueColor: Theme.accent2
                }
            }
        }
    }
}
