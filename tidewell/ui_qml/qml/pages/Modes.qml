import QtQuick
import tw

// One-touch modes: each row reads its flag from the facade and sets it.
PageBase {
    id: page
    objectName: "modesPage"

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
}
