pragma ComponentBehavior: Bound
import QtQuick
import tw

// Live view of the connection: start button, key figures, direct versus
// relay comparison, the user's games and the last session.
PageBase {
    id: page
    objectName: "dashboardPage"

    readonly property bool boosting: Backend.boosting
    readonly property bool draining: Backend.draining
    // The game server answers none of the relayed connections: the relay's
    // figures would tell of a boost that does not work.
    readonly property bool noServerReply: Backend.noServerReply
    readonly property bool animate: Backend.ambientEffects && onScreen
    readonly property var session: Backend.session
    readonly property bool traffic: Fmt.num(Number(session.tx_bytes ?? 0), 0) + Fmt.num(Number(session.rx_bytes ?? 0), 0) > 0
    readonly property real latency: noServerReply ? -1 : Fmt.num(Backend.latency, -1)
    readonly property real loss: Fmt.num(Backend.loss, -1)
    readonly property real jitter: Fmt.num(Backend.jitter, -1)
    readonly property real fps: Fmt.num(Backend.fps, 0)
    readonly property var lastSession: Backend.lastSession
    // What the page needs of the game and relay lists comes computed from
    // the facade: walking a C++ list here would read the whole list again
    // for every element, every second.
    readonly property int gameCount: Backend.gameCount
    readonly property var topGames: Backend.topGames
    readonly property var heroGame: {
        const g = Backend.heroGame
        return g && g.name !== undefined ? g : null
    }
    readonly property var relayInUse: {
        const s = Backend.relayInUse
        return s && s.address !== undefined ? s : null
    }

    PageHeader {
        objectName: "dashboardHeader"
        kicker: "01 · AGORA"
        title: !page.boosting ? "Sua conexão, em tempo real"
                              : (page.traffic ? "Sessão em andamento" : "Aguardando tráfego do jogo")
        subtitle: Backend.error
    }

    // Hero: the active (or first illustrated) game and the start button.
    Rectangle {
        id: hero
        width: page.contentW
        height: 220
        radius: Theme.rLg
        clip: true
        color: Theme.surface
        border.width: 1
        border.color: Theme.border
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: page.heroGame?.c1 ? Qt.darker(page.heroGame.c1, 3.2) : Theme.accentBg }
            GradientStop { position: 1; color: Theme.surface }
        }
        Image {
            objectName: "heroCover"
            anchors.fill: parent
            source: page.heroGame?.img ?? ""
            fillMode: Image.PreserveAspectCrop
            asynchronous: true
            opacity: 0.45
            visible: status === Image.Ready
        }
        Rectangle {
            anchors.fill: parent
            anchors.margins: 1
            radius: parent.radius - 1
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Qt.rgba(0.047, 0.055, 0.071, 0.35) }
                GradientStop { position: 0.7; color: Qt.rgba(0.047, 0.055, 0.071, 0.9) }
            }
        }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: 28
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            width: parent.width - connect.width - 80
            Text {
                objectName: "heroStatus"
                text: Backend.heroStatus
                color: page.boosting ? Theme.good : Backend.boostAllowed ? Theme.accent2 : Theme.bad
                font.family: Theme.font
                font.pixelSize: 11
                font.bold: true
                font.letterSpacing: 2
            }
            FitText {
                width: parent.width
                text: page.heroGame?.name ?? "Tidewell"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 30
                font.bold: true
            }
            FitText {
                objectName: "routeText"
                width: parent.width
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                text: Backend.heroDetail
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
        }
        // The dashboard's breathing ring behind the start button.
        Rectangle {
            id: breath
            property real phase: 0
            anchors.centerIn: connect
            width: connect.width + 16 + 10 * Math.sin(phase)
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 1
            border.color: Theme.accentA(page.boosting ? 0.45 : 0.2)
            Timer {
                objectName: "ambientTimer"
                interval: 40
                repeat: true
                running: page.animate
                onTriggered: breath.phase = (breath.phase + 0.08) % (Math.PI * 2)
            }
        }
        ConnectButton {
            id: connect
            objectName: "connectButton"
            anchors.right: parent.right
            anchors.rightMargin: 36
            anchors.verticalCenter: parent.verticalCenter
            width: 176
            height: 176
            active: page.boosting
            // Without the rights a boost needs, the button waits: the hero says why.
            enabled: page.boosting || Backend.boostAllowed
            opacity: enabled ? 1 : 0.45
            value: Fmt.ms(page.latency)
            unit: "ms"
            animate: page.animate
            onClicked: {
                Backend.toggleBoost()
            }
        }
    }

    // The game's connections while a boost runs or finishes: each server
    // and what happens to it.
    SectionTitle {
        visible: connections.visible
        text: "CONEXÕES DO JOGO"
    }
    Card {
        id: connections
        objectName: "connectionList"
        readonly property int rowHeight: 26
        readonly property int shownRows: 5
        visible: page.boosting || page.draining
        width: page.contentW
        height: (connectionView.count === 0 ? noConnections.implicitHeight : connectionView.height) + 2 * padding
        padding: 12
        function toneColor(tone: string): color {
            return tone === "good" ? Theme.good : tone === "warn" ? Theme.warn : tone === "bad" ? Theme.bad : Theme.muted
        }
        Text {
            id: noConnections
            objectName: "noConnections"
            visible: connectionView.count === 0
            text: "Nenhuma conexão do jogo ainda"
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 13
        }
        ListView {
            id: connectionView
            objectName: "connectionView"
            width: parent.width
            height: Math.min(count, connections.shownRows) * connections.rowHeight
            interactive: count > connections.shownRows
            clip: true
            model: Backend.connectionModel
            delegate: Item {
                id: connectionRow
                required property var entry
                objectName: "connection_" + (connectionRow.entry.target ?? "")
                width: connectionView.width
                height: connections.rowHeight
                Rectangle {
                    id: toneDot
                    width: 7
                    height: 7
                    radius: 3.5
                    anchors.verticalCenter: parent.verticalCenter
                    color: connections.toneColor(connectionRow.entry.tone ?? "")
                }
                FitText {
                    id: targetText
                    objectName: "connectionTarget"
                    x: toneDot.width + 10
                    width: 168
                    anchors.verticalCenter: parent.verticalCenter
                    text: connectionRow.entry.target ?? ""
                    color: Theme.text
                    font.family: Theme.font
                    font.pixelSize: 13
                    font.bold: true
                }
                FitText {
                    objectName: "connectionText"
                    anchors.left: targetText.right
                    anchors.leftMargin: 12
                    anchors.right: rttText.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: connectionRow.entry.text ?? ""
                    color: connections.toneColor(connectionRow.entry.tone ?? "")
                    font.family: Theme.font
                    font.pixelSize: 13
                }
                Text {
                    id: rttText
                    objectName: "connectionRtt"
                    width: 56
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignRight
                    text: Fmt.valid(connectionRow.entry.ms) ? Fmt.ms(connectionRow.entry.ms) + " ms" : ""
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
            }
        }
    }

    SectionTitle { text: "SUA CONEXÃO" }
    Row {
        id: kpis
        spacing: 16
        readonly property real w: (page.contentW - 3 * spacing) / 4
        Kpi {
            objectName: "kpiPing"
            width: kpis.w
            title: "PING DO RELAY"
            value: Fmt.ms(page.latency)
            unit: "ms"
            valueColor: page.latency < 0 ? Theme.muted : Theme.pingColor(page.latency)
            detail: page.noServerReply ? "sem resposta do servidor do jogo"
                  : page.latency < 0 ? "aguardando a primeira medição" : (Backend.route !== "" ? "via " + Backend.route : "relay mais rápido")
        }
        Kpi {
            objectName: "kpiLoss"
            width: kpis.w
            title: "PERDA"
            value: Fmt.oneDecimal(page.loss)
            unit: "%"
            valueColor: page.loss < 0 ? Theme.muted : (page.loss > 2 ? Theme.bad : Theme.text)
            detail: page.loss < 0 ? "aguardando a primeira medição" : "últimas 60 sondas"
        }
        Kpi {
            objectName: "kpiJitter"
            width: kpis.w
            title: "JITTER"
            value: Fmt.oneDecimal(page.jitter)
            unit: "ms"
            valueColor: page.jitter < 0 ? Theme.muted : Theme.text
            detail: page.jitter < 0 ? "aguardando mais medições" : "variação entre sondas"
        }
        Kpi {
            objectName: "kpiFps"
            width: kpis.w
            title: "FPS DO JOGO"
            value: page.fps < 1 ? "—" : "" + Math.round(page.fps)
            unit: "fps"
            valueColor: page.fps < 1 ? Theme.muted : Theme.text
            detail: page.fps < 1 ? (page.session.fps_status ?? "aguardando frames do jogo")
                                 : Fmt.decimal(Fmt.num(Backend.frametime, 0), 1) + " ms por frame"
        }
    }

    Row {
        id: compare
        spacing: 16
        Card {
            width: 260
            height: 200
            Column {
                spacing: 18
                Column {
                    spacing: 4
                    SectionTitle { text: "SEM TIDEWELL" }
                    Row {
                        spacing: 6
                        Text {
                            id: directValue
                            objectName: "directValue"
                            text: Fmt.ms(page.session.direct_ms ?? -1)
                            color: Theme.muted
                            font.family: Theme.font
                            font.pixelSize: 28
                            font.bold: true
                        }
                        Text {
                            text: "ms · rota da operadora"
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.baseline: directValue.baseline
                        }
                    }
                }
                Column {
                    spacing: 4
                    SectionTitle { text: "COM TIDEWELL"; color: Theme.accent }
                    Row {
                        spacing: 6
                        Text {
                            id: relayValue
                            objectName: "relayValue"
                            text: Fmt.ms(page.latency)
                            color: page.latency < 0 ? Theme.muted : Theme.pingColor(page.latency)
                            font.family: Theme.font
                            font.pixelSize: 28
                            font.bold: true
                        }
                        Text {
                            text: "ms · via relay"
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.baseline: relayValue.baseline
                        }
                    }
                }
            }
        }
        Card {
            width: page.contentW - 260 - compare.spacing
            height: 200
            Column {
                width: parent.width
                spacing: 8
                Row {
                    spacing: 16
                    SectionTitle { text: "HISTÓRICO DE LATÊNCIA" }
                    Row {
                        visible: latencyChart.withData[0] === true
                        spacing: 5
                        Rectangle { width: 10; height: 3; color: Theme.series[0]; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: page.relayInUse?.name ?? "relay"; color: Theme.muted; font.family: Theme.font; font.pixelSize: 11 }
                    }
                    Row {
                        objectName: "directLegend"
                        visible: latencyChart.withData[1] === true
                        spacing: 5
                        Rectangle { width: 10; height: 3; color: Theme.series[1]; anchors.verticalCenter: parent.verticalCenter }
                        Text { text: "direta"; color: Theme.muted; font.family: Theme.font; font.pixelSize: 11 }
                    }
                }
                Chart {
                    id: latencyChart
                    objectName: "latencyChart"
                    width: parent.width
                    height: 140
                    series: [page.relayInUse?.history ?? [], Backend.directHist]
                    emptyText: "Os relays estão sendo medidos…"
                }
            }
        }
    }

    SectionTitle { text: "SEUS JOGOS" }
    Item {
        width: page.contentW
        height: page.gameCount === 0 ? 70 : 84
        Column {
            visible: page.gameCount === 0
            spacing: 4
            Text {
                objectName: "noGames"
                text: "Nenhum jogo na lista ainda"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 15
                font.bold: true
            }
            Text {
                text: "Adicione na aba Jogos"
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
        }
        Row {
            spacing: 16
            Repeater {
                model: page.topGames
                delegate: Card {
                    id: gameCard
                    required property var modelData
                    width: (page.contentW - 32) / 3
                    height: 84
                    padding: 14
                    highlight: gameCard.modelData.active === true
                    Row {
                        spacing: 12
                        Rectangle {
                            width: 54
                            height: 54
                            radius: Theme.rSm
                            gradient: Gradient {
                                GradientStop { position: 0; color: gameCard.modelData.c1 ?? Theme.accent }
                                GradientStop { position: 1; color: gameCard.modelData.c2 ?? Theme.accent2 }
                            }
                            Text {
                                anchors.centerIn: parent
                                visible: !topCover.visible
                                text: gameCard.modelData.initial ?? ""
                                color: "white"
                                font.family: Theme.font
                                font.pixelSize: 24
                                font.bold: true
                            }
                            Image {
                                id: topCover
                                objectName: "topGameCover"
                                anchors.fill: parent
                                source: gameCard.modelData.img ?? ""
                                visible: (gameCard.modelData.img ?? "") !== "" && status === Image.Ready
                                fillMode: Image.PreserveAspectCrop
                                asynchronous: true
                                sourceSize.height: 108
                            }
                        }
                        Column {
                            spacing: 6
                            anchors.verticalCenter: parent.verticalCenter
                            FitText {
                                width: (page.contentW - 32) / 3 - 100
                                text: gameCard.modelData.name ?? ""
                                color: Theme.text
                                font.family: Theme.font
                                font.pixelSize: 14
                                font.bold: true
                            }
                            Badge {
                                text: (gameCard.modelData.nsess ?? 0) > 0
                                      ? "−" + Math.round(Fmt.num(gameCard.modelData.saved, 0)) + "ms · " + gameCard.modelData.nsess + (gameCard.modelData.nsess === 1 ? " sessão" : " sessões")
                                      : "sem sessões ainda"
                                tint: (gameCard.modelData.nsess ?? 0) > 0 ? Theme.good : Theme.muted
                            }
                        }
                    }
                }
            }
        }
    }

    SectionTitle { text: "COMPARTILHAR" }
    Card {
        width: page.contentW
        height: 72
        Row {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            spacing: 16
            Column {
                width: parent.width - shareButton.width - 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Text {
                    text: "Última sessão"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 11
                }
                FitText {
                    objectName: "lastSessionLine"
                    width: parent.width
                    text: Backend.lastSessionLine
                    color: Theme.text
                    font.family: Theme.font
                    font.pixelSize: 14
                    font.bold: true
                }
            }
            GhostButton {
                id: shareButton
                objectName: "shareButton"
                text: "Copiar resumo"
                anchors.verticalCenter: parent.verticalCenter
                onClicked: {
                    Backend.copyShareText()
                }
            }
        }
    }
}
