pragma ComponentBehavior: Bound
import QtQuick
import tw

// The path the game's packets take now, hop by hop.
PageBase {
    id: page
    objectName: "connectionPage"
    readonly property var hops: Backend.routeHops
    readonly property var session: Backend.session
    readonly property bool boosting: Backend.boosting
    readonly property real direct: Fmt.num(session.direct_ms, -1)
    // The same figures as the diagram's circles: to the route's relay (its
    // newest probe) and to the game over the whole route.
    readonly property real relay: Fmt.num(Backend.latency, -1)
    readonly property real game: Fmt.num(session.cost_ms, -1)
    readonly property bool directWins: boosting && Fmt.valid(direct) && Fmt.valid(game) && direct <= game

    PageHeader {
        kicker: "04 · CAMINHO DO PACOTE"
        title: page.boosting ? "A rota que seu tráfego de jogo está usando agora."
                             : "Nenhum boost ligado — esta é a rota que ele usaria agora."
    }

    Card {
        width: page.contentW
        height: 230
        Column {
            width: parent.width
            spacing: 12
            RouteDiagram {
                objectName: "routeDiagram"
                width: parent.width
                height: 120
                visible: page.hops.length >= 3
                hops: page.hops
                flowing: page.boosting
                animate: Backend.ambientEffects && page.onScreen
            }
            Text {
                visible: page.hops.length < 3
                width: parent.width
                height: 120
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "Sem rota ainda — os servidores estão sendo medidos."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 14
            }
            Row {
                spacing: 28
                anchors.horizontalCenter: parent.horizontalCenter
                Text {
                    objectName: "directLatency"
                    // The direct path is measured only during a boost.
                    visible: Fmt.valid(page.direct)
                    text: "direta " + Fmt.ms(page.direct) + "ms"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 15
                }
                Text {
                    objectName: "gameLatency"
                    visible: Fmt.valid(page.game)
                    text: "até o jogo " + Fmt.ms(page.game) + "ms"
                    color: Theme.pingColor(page.game)
                    font.family: Theme.font
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    objectName: "relayLatency"
                    text: "até o relay " + Fmt.ms(page.relay) + (Fmt.valid(page.relay) ? "ms" : "")
                    color: Fmt.valid(page.relay) ? Theme.pingColor(page.relay) : Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 15
                    font.bold: true
                }
                Text {
                    text: "rota: " + (Backend.route !== "" ? Backend.route : "—")
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 15
                }
            }
            Text {
                objectName: "directWins"
                visible: page.directWins
                anchors.horizontalCenter: parent.horizontalCenter
                text: "rota direta está melhor agora — mantida"
                color: Theme.good
                font.family: Theme.font
                font.pixelSize: 13
                font.bold: true
            }
        }
    }

    SectionTitle { text: "Saltos da rota" }
    Card {
        width: page.contentW
        height: hopList.implicitHeight + 40
        Column {
            id: hopList
            width: parent.width
            spacing: 0
            Text {
                visible: Backend.serverCount === 0
                text: "Sem rota ainda — os servidores estão sendo medidos."
                color: Theme.muted
                font.family: Theme.font
                font.pixelSize: 13
            }
            Repeater {
                model: Backend.serverModel
                delegate: Item {
                    id: hopRow
                    required property var entry
                    width: hopList.width
                    height: 40
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Rectangle {
                            width: 8; height: 8; radius: 4
                            anchors.verticalCenter: parent.verticalCenter
                            color: hopRow.entry.best ? Theme.accent : Theme.faint
                        }
                        Text {
                            text: hopRow.entry.name || hopRow.entry.address
                            color: Theme.text
                            font.family: Theme.font
                            font.pixelSize: 14
                            font.bold: hopRow.entry.best === true
                        }
                        Text {
                            text: hopRow.entry.address ?? ""
                            color: Theme.faint
                            font.family: Theme.font
                            font.pixelSize: 12
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        text: (hopRow.entry.ping ?? -1) < 0 ? "—" : Math.round(hopRow.entry.ping) + "ms"
                        color: (hopRow.entry.ping ?? -1) < 0 ? Theme.muted : Theme.pingColor(hopRow.entry.ping)
                        font.family: Theme.font
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.edge }
                }
            }
        }
    }

    SectionTitle { text: "Confiabilidade" }
    Row {
        spacing: 16
        Repeater {
            model: [
                { title: "Failover automático", body: "Se um relay do caminho cair, o tráfego segue por outro caminho até o mesmo relay de saída — o servidor do jogo continua vendo o mesmo endereço." },
                { title: "Multipath", body: Backend.multipath ? "Ligado: cada pacote sai por dois caminhos e vale o que chegar primeiro." : "Desligado: ligue na aba Rede para mandar cada pacote por dois caminhos." },
                { title: "Re-medição em segundo plano", body: "A cada poucos segundos medimos de novo a rota direta e os relays, e trocamos só quando a diferença compensa." }
            ]
            delegate: Card {
                id: tipCard
                required property var modelData
                width: (page.contentW - 32) / 3
                height: 130
                Column {
                    width: parent.width
                    spacing: 6
                    Text {
                        text: tipCard.modelData.title
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 14
                        font.bold: true
                    }
                    Text {
                        width: parent.width
                        text: tipCard.modelData.body
                        wrapMode: Text.WordWrap
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
