import QtQuick
import tw

// One-touch modes: each row reads its flag from the facade and sets it.
PageBase {
    id: page
    objectName: "modesPage"
    readonly property var stats: Backend.antiStutterStats
    readonly property bool tournamentOn: Backend.antiStutter && Backend.autoBoost && Backend.performancePreset === "maximum"

    PageHeader {
        kicker: "02 · MODOS"
        title: "Um toque liga. Um toque desliga. Nada técnico."
    }

    Card {
        width: page.contentW
        height: modeColumn.implicitHeight + 40
        Column {
            id: modeColumn
            width: parent.width
            TweakRow {
                width: modeColumn.width
                objectName: "mode_autoBoost"
                title: "Boost automático"
                description: "Liga sozinho quando seu jogo abre e desliga quando ele fecha."
                checked: Backend.autoBoost
                onToggled: on => Backend.setAutoBoost(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_hud"
                title: "HUD em jogo"
                description: "Ping, perda e FPS numa pílula discreta por cima do jogo, enquanto ele roda ou o boost está ligado."
                checked: Backend.hud
                onToggled: on => Backend.setHud(on)
            }
            TweakRow {
                width: modeColumn.width
                visible: Backend.hud
                objectName: "mode_hudPinned"
                title: "HUD sempre visível"
                description: "Mantém a pílula na tela mesmo sem jogo aberto."
                checked: Backend.hudPinned
                onToggled: on => Backend.setHudPinned(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_multipath"
                title: "Multipath"
                description: "Manda cada pacote por dois caminhos; vale o que chegar primeiro."
                checked: Backend.multipath
                onToggled: on => Backend.setMultipath(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_multiInternet"
                title: "Multi-Internet"
                description: "Usa uma segunda conexão (Wi-Fi, 4G) como caminho extra."
                checked: Backend.multiInternet
                onToggled: on => Backend.setMultiInternet(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_antiStutter"
                title: "Anti-stutter"
                description: (page.stats.timer_available ? "Timer do sistema em 0,5 ms e limpeza" : "Limpeza")
                             + " automática da memória em espera quando a RAM livre acaba."
                state_: !Backend.antiStutter ? "" : (page.stats.purges ?? 0) + " limpezas · " + (page.stats.freed_mb ?? 0) + " MB"
                stateColor: Theme.good
                checked: Backend.antiStutter
                onToggled: on => Backend.setAntiStutter(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_smartShaper"
                title: "Shaper inteligente"
                description: "Limita apps de fundo (launchers, navegadores, torrents) a 2 Mbps enquanto o boost está ligado."
                checked: Backend.smartShaper
                onToggled: on => Backend.setSmartShaper(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_tcpBoost"
                title: "Boost de TCP"
                description: "Leva também as conexões TCP do jogo pelo relay."
                checked: Backend.tcpBoost
                onToggled: on => Backend.setTcpBoost(on)
            }
            TweakRow {
                width: modeColumn.width
                objectName: "mode_discordPresence"
                title: "Status no Discord"
                description: "Mostra no seu perfil do Discord o jogo que você está otimizando e o ping."
                state_: !Backend.discordPresence ? "" : Backend.discordConnected ? "conectado" : "Discord fechado"
                stateColor: Backend.discordConnected ? Theme.good : Theme.muted
                checked: Backend.discordPresence
                onToggled: on => Backend.setDiscordPresence(on)
            }
            Item {
                visible: Backend.discordInvite !== ""
                width: modeColumn.width
                height: 44
                Text {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Comunidade no Discord"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                MiniButton {
                    objectName: "discordInvite"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Entrar"
                    onClicked: Qt.openUrlExternally(Backend.discordInvite)
                }
            }
        }
    }

    Card {
        objectName: "tournamentCard"
        width: page.contentW
        height: 96
        highlight: page.tournamentOn
        Column {
            anchors.left: parent.left
            anchors.right: tournamentButton.left
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                text: "MODO TORNEIO"
                color: page.tournamentOn ? Theme.accent : Theme.text
                font.family: Theme.font
                font.pixelSize: 15
                font.bold: true
                font.letterSpacing: 1.5
            }
            Text {
                width: parent.width
                text: "Anti-stutter, boost automático e o perfil Máximo de uma vez. Desativar reverte todos os ajustes."
                color: Theme.muted
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 12
            }
        }
        GhostButton {
            id: tournamentButton
            objectName: "tournamentButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: page.tournamentOn ? "DESATIVAR" : "ATIVAR"
            tint: page.tournamentOn ? Theme.bad : Theme.accent
            enabled: !Backend.busy
            onClicked: page.tournamentOn ? Backend.revertTournamentMode() : Backend.applyTournamentMode()
        }
    }

    ReplayCard {
        width: page.contentW
    }

    Card {
        width: page.contentW
        height: 84
        Column {
            anchors.left: parent.left
            anchors.right: ramButton.left
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            Text {
                text: "Limpar RAM"
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                width: parent.width
                text: "Libera a memória que os programas parados estão segurando."
                color: Theme.muted
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 12
            }
        }
        GhostButton {
            id: ramButton
            objectName: "cleanRam"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: "Limpar RAM agora"
            enabled: !Backend.busy
            onClicked: Backend.cleanRam()
        }
    }
}
